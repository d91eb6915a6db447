# Boot sector, partition record and the FAT recogniser.
kv_gtest(fat_bootsector_tests
  SOURCES FATBootSectorTest.cpp
  LIBS kv_fat kv_test_support)
kv_gtest(fat_recogniser_tests
  SOURCES FatVolumeAnalyzeTest.cpp
  LIBS kv_fat kv_test_support
  LABELS tools)
