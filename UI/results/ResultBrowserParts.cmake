# The result browser's search, preview, recovery-start and save helpers that stand apart from the
# page class (logic, loaders, grid items, dialogs); the page's own methods link them.
if(TARGET kv_ui_shell AND TARGET kv_bridge_controller)
  add_library(kv_ui_results_parts STATIC
    ${CMAKE_CURRENT_LIST_DIR}/BVPrototype.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BVView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileRefBridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NewSearchTextField.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NewView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QVResultDialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QVResultGridItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QVThumbnailLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RecoveryStart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScanResultSave.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SearchSession.cpp)
  target_include_directories(kv_ui_results_parts PUBLIC ${PROJECT_SOURCE_DIR}/UI)
  target_link_libraries(kv_ui_results_parts PUBLIC kv_ui_shell kv_ui_controls kv_bridge_controller Qt6::Widgets)
endif()
