#include "native_tab_bar.h"

namespace corvane {

void NativeTabBar::setVisible(bool /*visible*/)
{
    // The desktop has no native tab bar next to the window; the shell's own
    // bar is QML and stays. Platforms with one would send "setVisible" here.
}

} // namespace corvane
