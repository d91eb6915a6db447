// The 16-byte name of nodes: names kept inside and on the heap, replaced by names of the other kind
// and by views of themselves, and copied.

#include <gtest/gtest.h>

#include <string>

#include "nodes/CompactName.h"

TEST(CompactName, KeepsEveryLengthAndEveryChangeOfKind)
{
    // Around the 15 bytes kept inside; a name of 765 bytes is what 255 UTF-16 units can become.
    const size_t lengths[] = {0, 1, 14, 15, 16, 17, 40, 765};
    for (size_t from : lengths) {
        for (size_t to : lengths) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            const std::string first(from, 'a'), second = std::string(to, 'b');
            CompactName name(first);
            EXPECT_EQ(name.size(), from);
            EXPECT_STREQ(name.c_str(), first.c_str());
            name = second;
            EXPECT_EQ(name.size(), to);
            EXPECT_EQ(name.empty(), to == 0);
            EXPECT_STREQ(name.c_str(), second.c_str());
            const CompactName copy(name);
            CompactName assigned(first);
            assigned = copy;
            EXPECT_STREQ(copy.c_str(), second.c_str());
            EXPECT_STREQ(assigned.c_str(), second.c_str());
        }
    }
}

TEST(CompactName, TakesAViewOfItself)
{
    // As a trimmed name is given back: a part of the name itself, inside and on the heap.
    for (const std::string& text : {std::string("..short"), std::string(". . a name longer than fifteen")}) {
        CompactName name(text);
        name = name.View().substr(2);
        EXPECT_EQ(std::string(name.c_str()), text.substr(2));
        CompactName self(text);
        self = self;
        EXPECT_EQ(std::string(self.c_str()), text);
    }
}
