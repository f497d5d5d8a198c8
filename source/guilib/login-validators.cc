#include "vorn/gui/login-validators.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/config.hh"

#include <algorithm>
#include <exception>

namespace vorn {

namespace {

// Position of the first non-blank character; the input's length when it is all blanks.
int first_non_blank(const QString& s)
{
    int j = 0;
    while (j < s.size() && s[j].isSpace())
        ++j;
    return j;
}

bool has_blank(QStringView s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return c.isSpace(); });
}

// Replaces the input by its trimmed text T that began at j, keeping the cursor on the same
// character (or at T's end).
void replace_trimmed(QString& input, int& pos, const QString& t, int j)
{
    input = t;
    pos = std::clamp(pos - j, 0, static_cast<int>(t.size()));
}

} // namespace

QValidator::State RepoValidator::validate(QString& input, int& pos) const
{
    int j = first_non_blank(input);
    if (j == input.size())
        return Intermediate;
    QString t = input.trimmed();
    QStringView tv{t};

    int c = t.indexOf(QLatin1Char{':'});
    if (c == 0) {
        pos = j;
        return Intermediate;
    }
    QStringView host = c < 0 ? tv : tv.left(c);
    if (has_blank(host))
        return Invalid;
    if (c < 0 || c + 1 == t.size())
        return Intermediate;

    int s = t.indexOf(QLatin1Char{'/'}, c + 1);
    if (s == c + 1) {
        pos = j + c + 1;
        return Intermediate;
    }
    QByteArray port = (s < 0 ? tv.mid(c + 1) : tv.mid(c + 1, s - c - 1)).toUtf8();
    try {
        parse_port(port.constData(), static_cast<std::size_t>(port.size()));
    } catch (const std::exception&) {
        return Invalid;
    }
    if (s < 0 || s + 1 == t.size())
        return Intermediate;
    if (has_blank(tv.mid(s + 1)))
        return Invalid;

    // A user name may stand before the host ("user@host:port/repo-id"); one that is empty, or
    // that leaves no host, cannot be split, so such a text is not complete yet.
    if (int a = host.indexOf(QLatin1Char{'@'}); a == 0 || (a > 0 && a + 1 == c))
        return Intermediate;

    replace_trimmed(input, pos, t, j);
    return Acceptable;
}

QValidator::State UserValidator::validate(QString& input, int& pos) const
{
    int j = first_non_blank(input);
    if (j == input.size())
        return Intermediate;
    QString t = input.trimmed();
    QByteArray bytes = t.toUtf8();

    // k: byte offset in T of the first offence, or -1 for a valid name.
    auto cls = [&](int i) { return AsciiTables::of(bytes[i]).cls; };
    int n = bytes.size();
    int k = -1;
    if (cls(0) != AsciiTables::letter)
        k = 0;
    for (int i = 1; k < 0 && i < n; ++i) {
        int ci = cls(i);
        if (ci == AsciiTables::other || (ci == AsciiTables::dot && cls(i - 1) == AsciiTables::dot))
            k = i;
    }
    if (k < 0 && cls(n - 1) == AsciiTables::dot)
        k = n;

    if (k < 0) {
        replace_trimmed(input, pos, t, j);
        return Acceptable;
    }
    pos = std::min(j + k + 1, static_cast<int>(input.size()));
    return Intermediate;
}

QValidator::State PassValidator::validate(QString& input, int& pos) const
{
    if (input.isEmpty())
        return Intermediate;
    for (int i = 0; i < input.size(); ++i) {
        if (input[i] == QLatin1Char{'\n'} || input[i] == QLatin1Char{'\r'}) {
            pos = i;
            return Invalid;
        }
    }
    return Acceptable;
}

} // namespace vorn
