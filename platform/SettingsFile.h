#pragma once
// The settings file the application and the launcher share ("LocalVersionMessage"): a property list
// whose root is a dictionary. Every read loads the whole file anew; every write loads it, sets one key
// and puts the whole dictionary back atomically (a new file renamed over the old), keeping every other
// key as it was. A missing or unreadable file reads as no keys, and nothing is written then.
//
// The file shipped with the application lies among the read-only resources. What a program writes
// goes to a copy of its own in a folder only its user can write (for root /var/lib/kestrova), which
// is read in place of the shipped file from then on.

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

class SettingsFile {
public:
    // readPath: the file read when writePath does not exist yet; writePath: where writes go. With
    // createMissing a write to a missing file starts an empty dictionary (a program's own defaults);
    // without it a missing file is never created.
    SettingsFile(std::string readPath, std::string writePath, bool createMissing = false);

    // The application's own settings file: shipped in the resources, written below /var/lib/kestrova
    // when running as root, else below the user's ~/.local/share/kestrova.
    static SettingsFile ForApplication();

    // The whole dictionary, or null when the file is missing, too large or not a dictionary.
    PlistPtr Load() const;
    // A copy of one key's value, or null.
    PlistPtr Read(const std::string& key) const;
    std::optional<std::string> ReadString(const std::string& key) const;
    // The integer value of an integer, or of a string holding one ("12"); 0 when missing.
    long long ReadIntValue(const std::string& key) const;
    bool Has(const std::string& key) const { return Read(key) != nullptr; }

    // Sets one key (the value is taken over); false when the file could not be loaded or written.
    bool Write(const std::string& key, PlistPtr value) const;
    bool WriteString(const std::string& key, const std::string& value) const;
    // Removes one key; true when the file no longer holds it.
    bool Remove(const std::string& key) const;

    const std::string& readPath() const { return m_readPath; }
    const std::string& writePath() const { return m_writePath; }

private:
    std::string SourcePath() const;

    bool Store(plist_t root) const;

    std::string m_readPath;
    std::string m_writePath;
    bool m_createMissing = false;
};
