# Directory entries, tables, chains, the directory scanner and the quick search.
add_library(kv_fat_test_support STATIC FATTestSupport.cpp)
target_link_libraries(kv_fat_test_support PUBLIC kv_fat kv_nodes kv_devices kv_base)
target_include_directories(kv_fat_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

kv_gtest(fat_entry_tests
  SOURCES FATDirEntryTest.cpp FATTableTest.cpp
  LIBS kv_fat_test_support kv_test_support)

kv_gtest(fat_image_tests
  SOURCES FATQuickSearchImageTest.cpp
  LIBS kv_fat_test_support kv_test_support
  LABELS tools)

kv_gtest(fat_windowed_table_tests
  SOURCES FATWindowedTableTest.cpp
  LIBS kv_fat kv_nodes kv_devices kv_base)

kv_gtest(fat_windowed_image_tests
  SOURCES FATWindowedImageTest.cpp
  LIBS kv_fat_test_support kv_test_support
  LABELS tools slow)

kv_gtest(fat_probe_tests
  SOURCES FATStartClusterProbeTest.cpp
  LIBS kv_fat_test_support kv_test_support
  LABELS tools)
