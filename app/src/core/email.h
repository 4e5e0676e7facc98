#pragma once
#include <QString>

namespace zv::app {
// The account e-mail test of the login, registration and password-reset pages.
bool isValidEmail(const QString& text);
}  // namespace zv::app
