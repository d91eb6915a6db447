/*
 * Reads an INI file into nested maps and answers lookups from memory. Load replaces what was held,
 * while SetValue changes one known key and writes the file anew from the maps. The file therefore
 * comes back sorted by section and key, without the lines that Load ignored.
 */
#include "base/CIniFile.h"

#include "base/EngineLog.h"

#include <cstdio>
#include <cstring>

namespace {
// A line is read in pieces of at most this many characters; a longer line counts as several.
constexpr size_t kLineLimit = 1023;
}  // namespace

int32_t CIniFile::Load(const char* path)
{
    if (!path) return -1;
    // Remembered before the file is opened, so Reload can try again after a failed open.
    m_path = path;
    m_sections.clear();
    FILE* file = fopen(path, "re");
    if (!file) return -1;

    char buffer[kLineLimit + 1];
    std::string section;
    bool haveSection = false;
    int32_t result = 0;
    while (fgets(buffer, sizeof buffer, file)) {
        std::string line(buffer, strlen(buffer));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty()) continue;
        size_t open = line.find('[');
        if (open != std::string::npos) {
            size_t close = line.find(']', open + 1);
            if (close == std::string::npos) {
                result = -1;
                break;
            }
            section = line.substr(open + 1, close - open - 1);
            haveSection = true;
            m_sections[section];  // a section without keys is still known
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (!haveSection) {
            result = -1;
            break;
        }
        // Only the first '=' splits: "a=b=c" stores "b=c" under "a". A repeated key keeps its last
        // value, and a repeated section adds to the earlier one.
        m_sections[section][line.substr(0, equals)] = line.substr(equals + 1);
    }
    fclose(file);
    return result;
}

int32_t CIniFile::Reload()
{
    if (m_path.empty()) return -1;
    // Load assigns m_path while still using its argument, so it gets a pointer into a copy.
    std::string path = m_path;
    return Load(path.c_str());
}

int32_t CIniFile::GetValue(const std::string& section, const std::string& key, std::string& out) const
{
    auto found = m_sections.find(section);
    if (found == m_sections.end()) return -1;
    auto value = found->second.find(key);
    // An unknown key empties out, whereas the unknown section above leaves it untouched.
    out = value == found->second.end() ? std::string() : value->second;
    return out.empty() ? -1 : 0;
}

int32_t CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value)
{
    auto found = m_sections.find(section);
    if (found == m_sections.end()) return -1;
    auto entry = found->second.find(key);
    if (entry == found->second.end() || m_path.empty()) return -1;
    // The value changes in memory before the file is opened, so it stays changed even when writing
    // fails.
    entry->second = value;

    FILE* file = fopen(m_path.c_str(), "we");
    if (!file) return -1;
    bool ok = true;
    for (const auto& [name, keys] : m_sections) {
        ok = ok && fprintf(file, "[%s]\n", name.c_str()) >= 0;
        for (const auto& [k, v] : keys) ok = ok && fprintf(file, "%s=%s\n", k.c_str(), v.c_str()) >= 0;
    }
    // Buffered output may reach the disk only at fclose, so a full disk can first show up here.
    if (fclose(file) != 0) ok = false;
    return ok ? 0 : -1;
}

void CIniFile::Print() const
{
    for (const auto& [name, keys] : m_sections) {
        WriteLog("[%s]\n", name.c_str());
        for (const auto& [k, v] : keys) WriteLog("%s=%s\n", k.c_str(), v.c_str());
    }
}

std::string CIniFile::Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    // For blank text first is npos, and substr would throw on it.
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
