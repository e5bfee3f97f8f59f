// The yardstick of bench_start and bench_idle: the least a Qt Quick program
// of the client's kind is, a dark window with one line of text loaded by a
// QML engine. It links Qt Quick and nothing else.
//
//   bench_bare_window [--redraws N]   # N > 0: a new frame N times a second

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    int redraws = 0;
    const QStringList args = app.arguments();
    if (const int at = int(args.indexOf(QStringLiteral("--redraws"))); at > 0 && at + 1 < args.size())
        redraws = args.at(at + 1).toInt();
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("redraws"), redraws}});
    engine.loadData(R"(
import QtQuick
Window {
    id: window
    property int redraws: 0
    width: 460
    height: 760
    visible: true
    color: "#0a0a0a"
    Text {
        anchors.centerIn: parent
        text: "Corvane"
        color: "white"
        font.pixelSize: 16
    }
    // The cost of a frame and nothing else: one colour step each time.
    Timer {
        interval: window.redraws > 0 ? 1000 / window.redraws : 1000
        running: window.redraws > 0
        repeat: true
        onTriggered: window.color = Qt.colorEqual(window.color, "#0a0a0a") ? "#0b0a0a" : "#0a0a0a"
    }
}
)");
    if (engine.rootObjects().isEmpty())
        return 1;
    std::printf("bare window ready\n");
    std::fflush(stdout);
    return app.exec();
}
