import QtQuick

// The home screen (connect button, traffic, chosen location) comes here;
// it connects through Global::getWorkingServer and RouteSetting::toJson.
Item {
    objectName: "HomeTab"
}
