#pragma once
// A small INI file held in memory: "[name]" opens a section, "key=value" adds or replaces a key in the
// current section. Keys are split at the first '='; nothing is trimmed, so "bRevise=0" must be written
// without blanks around '='. Lines of neither form are ignored. Used for "UIConfig.ini".

#include <cstdint>
#include <map>
#include <string>

class CIniFile {
public:
    using Section = std::map<std::string, std::string>;

    CIniFile() = default;
    ~CIniFile() = default;

    // 0 when the whole file was read; -1 when it cannot be opened, a line has '[' without ']', or a key
    // line comes before any section. Sections read before a failure stay loaded.
    int32_t Load(const char* path);
    // Loads again from the path last given to Load.
    int32_t Reload();
    // -1 for an unknown section. Otherwise out gets the value ("" for an unknown key) and the result
    // is 0 when it is not empty, -1 when it is.
    int32_t GetValue(const std::string& section, const std::string& key, std::string& out) const;
    // Replaces the value of an existing key and rewrites the whole file: each section as its name in
    // brackets followed by its key=value lines. -1 when the section or key is unknown or the write
    // fails.
    int32_t SetValue(const std::string& section, const std::string& key, const std::string& value);
    // Prints every section and its keys on standard output.
    void Print() const;
    // The text without blanks and tabs at both ends.
    static std::string Trim(const std::string& text);

    const std::map<std::string, Section>& Sections() const { return m_sections; }

private:
    std::string m_path;
    std::map<std::string, Section> m_sections;
};
