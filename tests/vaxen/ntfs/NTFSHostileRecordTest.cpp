// Hostile records: patched copies of a good record that must be refused or read without a crash, a
// hang or a read past a buffer (run under ASan in CI).
#include <gtest/gtest.h>
