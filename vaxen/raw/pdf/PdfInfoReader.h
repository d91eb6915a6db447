#pragma once
// Reads a PDF's document information dictionary (Title, Author, Creator, Producer,
// CreationDate, ModDate) out of the sectors the PDF tracker is fed. Values are short
// plain texts; anything else is not stored. Every read stays inside the bytes given.

#include <cstdint>
#include <span>
#include <string>

#include "raw/doctags/DocumentTags.h"

class PdfInfoReader {
public:
    // sector: the sector being fed; toBlockEnd: the readable bytes from its first byte on.
    // True when a dictionary with usable entries was read into the tags.
    bool FindInfo(std::span<const uint8_t> sector, std::span<const uint8_t> toBlockEnd, bool more,
                  DocumentTags* tags);
    bool ParseInfo(std::span<const uint8_t> from, DocumentTags* tags);
    // The text between the first '(' and the first ')' before a '/', from a key on; UTF-16BE
    // text (FE FF) is converted to UTF-8.
    static std::string ExtractValue(std::span<const uint8_t> fromKey);
    static bool LooksLikeText(std::span<const uint8_t> sector);
    // At least two characters, each an ASCII letter, digit, blank, '(', '-', '.' or '_'.
    static bool IsPlainValue(const std::string& value);
};

// D:YYYYMMDDHHmmSS... -> "YYYY-MM-DD HH-mm-SS"; empty when not in that form.
std::string PdfDateToText(const std::string& value);
