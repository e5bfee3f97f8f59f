import QtQuick
import Corvane

// The first screen of every start, and the screen shown while the session
// loads: one pass of the splash animation on a dark page. Passing the
// animation's gate frame lets the router move on.
Rectangle {
    id: screen
    objectName: "splashScreen"
    anchors.fill: parent
    color: Theme.splashBackground

    SplashController {
        id: controller
    }

    LottiePlayer {
        id: animation
        objectName: "splashAnimation"
        anchors.centerIn: parent
        // 60 % of the width; a wide, low window (a television, a desktop)
        // keeps the whole square canvas inside it.
        width: Math.min(screen.width * Theme.splashWidthFraction, screen.height * Theme.splashMaxHeightFraction)
        height: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
        source: controller.asset

        onLoaded: {
            controller.animationLoaded(frameCount)
            controller._checkGate(progress)
            play()
        }
        onProgressChanged: controller._checkGate(progress)
        onStatusChanged: {
            if (status === LottiePlayer.Error)
                controller.animationFailed()
        }
    }
}
