# The directory-tree builder's tests (included by this folder's CMakeLists.txt).
kv_gtest(tree_builder_tests
  SOURCES TreeBuilderTest.cpp RecycleBinTest.cpp TreeIndexesTest.cpp
  LIBS kv_nodes kv_test_support)
