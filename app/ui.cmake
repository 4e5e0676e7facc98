# The screens: C++ controllers exposed to QML, the QML views and the app's own
# pictures and animations, in one QML module ("Zorvik").
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick QuickControls2 Svg)

qt_add_library(zv_app_ui STATIC
  src/ui/size_config.cpp
  src/ui/shell.cpp
  src/ui/login_controller.cpp
  src/ui/tunnel_control.cpp
  src/ui/account_controller.cpp
  src/ui/code_pages.cpp
  src/ui/find_account_controller.cpp
  src/ui/slider_captcha.cpp
  src/ui/home_controller.cpp
  src/ui/server_list_controller.cpp
  src/ui/flag_item.cpp
  src/ui/app_setup.cpp
  src/ui/navigation_service.cpp
  src/ui/update_controller.cpp
  src/ui/settings_controller.cpp
  src/ui/proxy_setting_controller.cpp
  src/ui/app_route_controller.cpp
  src/ui/ad_filter_controller.cpp
  src/ui/explorer_controller.cpp
  src/platform/url_launcher.cpp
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
    qml/account/AccountPage.qml
    qml/account/ChangeEmailPage.qml
    qml/account/ChangePasswordPage.qml
    qml/account/LinkEmail.qml
    qml/account/ForgetPasswordPage.qml
    qml/account/FindAccountPage.qml
    qml/account/CodeRow.qml
    qml/account/SheetHeader.qml
    qml/components/ErrorDialog.qml
    qml/components/Snack.qml
    qml/components/TitleBar.qml
    qml/components/ErrorLine.qml
    qml/components/BusyButton.qml
    qml/components/PasswordField.qml
    qml/components/CaptchaDialog.qml
    qml/components/DoneDialog.qml
    qml/components/RoundCorners.qml
    qml/home/HomeTab.qml
    qml/home/ExplorerTab.qml
    qml/home/SettingsTab.qml
    qml/components/SettingsRow.qml
    qml/components/SectionHeader.qml
    qml/components/CheckRow.qml
    qml/components/UpdateDialog.qml
    qml/settings/SettingsPage.qml
    qml/settings/ProxySettingPage.qml
    qml/settings/AppRoutePage.qml
    qml/settings/AdFilterPage.qml
    qml/settings/QuestionPage.qml
    qml/explorer/ExplorerPage.qml
    qml/explorer/WebViewPage.qml
    qml/explorer/WebBrowserView.qml
    qml/home/PowerButton.qml
    qml/home/InfoCard.qml
    qml/home/ChooseServerPage.qml
    qml/components/InfoDialog.qml
    qml/support/SupportPage.qml
    qml/support/PicturePicker.qml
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
    images/account.svg
    images/route.svg
    images/adblock.svg
    images/question.svg
    images/ticket.svg
    images/website.svg
    images/update.svg
    images/telegram.svg
    images/twitter.svg
    images/bug.svg
    images/chevron.svg
    images/expand.svg
    images/check.svg
    assets/startup.json
    images/launch_icon.svg
    images/close.svg
    images/global_map.png
    assets/alarm.json
    assets/error.json
    assets/done.json
    images/example.jpeg
    assets/bug-fix.json
    assets/p1.json
    assets/p2.json
    assets/p3.json
    assets/p4.json)

# Round country flags: the square SVGs of the npm package flag-icons, put in
# place by scripts/setup (scripts/setup.d/flag-icons.sh).
set(ZV_FLAGS_DIR "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/flag-icons/flags/1x1"
    CACHE PATH "Folder of the square country flags (one <code>.svg per ISO code)")
file(GLOB ZV_FLAG_FILES "${ZV_FLAGS_DIR}/*.svg")
if(ZV_FLAG_FILES)
  qt_add_resources(zv_app_ui "zv_flags" PREFIX "/Zorvik/flags" BASE "${ZV_FLAGS_DIR}"
    FILES ${ZV_FLAG_FILES})
else()
  message(WARNING "No flags in ${ZV_FLAGS_DIR}: run scripts/setup; the app shows its icon instead")
endif()

qt_add_executable(zorvikvpn src/main.cpp)
target_link_libraries(zorvikvpn PRIVATE zv_app_ui zv_app_uiplugin)
