#pragma once

#include <QString>

namespace corvane {

// Starting with the desktop session: a desktop entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart/corvane.desktop) that runs the client in
// the tray.
class Autostart {
public:
    // `program` empty: the running program.
    explicit Autostart(QString program = {});

    static QString entryPath();
    bool isEnabled() const;
    // Writes or removes the entry; false with `error` set when the folder or
    // the file cannot be written.
    bool setEnabled(bool on, QString *error = nullptr) const;

    // The entry's text.
    QString entry() const;

private:
    QString m_program;
};

} // namespace corvane
