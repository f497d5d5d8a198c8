// Leak-check suppressions of the widget tests, for what Qt leaves behind itself. A line edit with
// a clear button fades the button with an animation that has no parent and deletes itself when
// it stops; a test that changes the text and destroys the dialog without running the event loop
// leaves it (and what it holds). Qt's offscreen platform never frees its screen.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:QPropertyAnimation\n"
           "leak:QEasingCurve\n"
           "leak:libqoffscreen.so\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QScreen::QScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}
