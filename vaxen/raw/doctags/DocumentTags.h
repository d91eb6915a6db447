#pragma once
// The metadata a document tracker collects to name its carved file: title, author,
// dates. The ZIP tracker fills it from an Office Open XML package's core properties,
// the compound-document tracker from the summary information, the PDF tracker from
// the information dictionary. Slots 0 and 7 are kept for the layout and never filled.

#include <string>

struct DocumentTags {
    std::string reserved0;
    std::string title;
    std::string producer;
    std::string author;
    std::string lastAuthor;
    std::string created;   // "Y-M-D h-m-s " style time text
    std::string modified;  // same form
    std::string reserved7;
};
