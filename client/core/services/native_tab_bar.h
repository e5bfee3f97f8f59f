#pragma once

namespace corvane {

// The native tab bar ("com.corvane/tabbar") that the support chat hides while
// it is open, on platforms that have one.
class NativeTabBar {
public:
    // Never waits and never fails; without a native side it does nothing.
    static void setVisible(bool visible);
};

} // namespace corvane
