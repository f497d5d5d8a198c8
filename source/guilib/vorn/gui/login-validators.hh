// Keystroke validators of the login dialog's three fields.
//
// RepoValidator admits texts on the way to "host:port/repo-id" and accepts them complete (blanks
// around them removed); UserValidator accepts user names (a letter first, then letters, digits
// and single dots, no dot last) and never refuses a keystroke; PassValidator accepts any
// non-empty text without line breaks.
#pragma once

#include <QValidator>

namespace vorn {

class RepoValidator : public QValidator {
    Q_OBJECT

public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

class UserValidator : public QValidator {
    Q_OBJECT

public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

class PassValidator : public QValidator {
    Q_OBJECT

public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

} // namespace vorn
