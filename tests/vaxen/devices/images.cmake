# Tests of the disk-image devices (included by this folder's CMakeLists.txt).
kv_gtest(image_devices_tests
  SOURCES ImageDeviceTest.cpp
  LIBS kv_devices kv_base kv_test_support
  LABELS unit)
