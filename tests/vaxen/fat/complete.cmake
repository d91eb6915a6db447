# The FAT complete search.
kv_gtest(fat_complete_tests
  SOURCES FATCompleteSearchTest.cpp
  LIBS kv_fat kv_test_support
  LABELS tools)
