# The screens: C++ controllers exposed to QML, the QML views and the app's own
# pictures and animations, in one QML module ("Zorvik").
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick QuickControls2 Svg)

qt_add_library(zv_app_ui STATIC
  src/ui/size_config.cpp
  src/ui/shell.cpp
  src/ui/login_controller.cpp
  src/ui/slider_captcha.cpp
  src/ui/app_setup.cpp
  src/ui/link_launcher.cpp
  src/ui/support_controller.cpp
  src/ui/log_pages.cpp)
set_target_properties(zv_app_ui PROPERTIES AUTOMOC ON)
target_compile_definitions(zv_app_ui PRIVATE ZV_APP_VERSION="${ZV_APP_VERSION}"
  ZV_APP_BUILD=${ZV_APP_BUILD})
# The generated type registration includes the headers by their bare names.
target_include_directories(zv_app_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/ui)
target_link_libraries(zv_app_ui PUBLIC zv_app_logic Qt6::Gui Qt6::Qml Qt6::Quick
  Qt6::QuickControls2 Qt6::Svg)

qt_add_qml_module(zv_app_ui
  URI Zorvik
  VERSION 1.0
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/Zorvik
  QML_FILES
    qml/Main.qml
    qml/SplashScreen.qml
    qml/OnBoardingPage.qml
    qml/MyHomePage.qml
    qml/account/LoginPage.qml
    qml/account/RegisterPage.qml
    qml/components/ErrorDialog.qml
    qml/components/Snack.qml
    qml/components/TitleBar.qml
    qml/components/ErrorLine.qml
    qml/components/BusyButton.qml
    qml/components/PasswordField.qml
    qml/components/CaptchaDialog.qml
    qml/home/HomeTab.qml
    qml/home/ExplorerTab.qml
    qml/home/SettingsTab.qml
    qml/support/SupportPage.qml
    qml/settings/debug/LogListLogPage.qml
    qml/settings/debug/LogViewerPage.qml
  RESOURCES
    images/verify.png
    images/tab_vpn.svg
    images/tab_explore.svg
    images/tab_settings.svg
    images/eye_open.svg
    images/eye_closed.svg
    images/back.svg
    assets/error.json
    assets/bug-fix.json
    assets/p1.json
    assets/p2.json
    assets/p3.json
    assets/p4.json)

qt_add_executable(zorvikvpn src/main.cpp)
target_link_libraries(zorvikvpn PRIVATE zv_app_ui zv_app_uiplugin)
