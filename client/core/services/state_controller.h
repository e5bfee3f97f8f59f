#pragma once

#include <QObject>

namespace corvane {

// The simplest state holder: one boolean, announced on every change.
class BoolState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool value READ value WRITE setValue NOTIFY valueChanged)
public:
    explicit BoolState(bool initial = false, QObject *parent = nullptr) : QObject(parent), m_value(initial) {}
    bool value() const { return m_value; }
    void setValue(bool v)
    {
        if (v == m_value)
            return;
        m_value = v;
        emit valueChanged(v);
    }
signals:
    void valueChanged(bool value);

private:
    bool m_value;
};

} // namespace corvane
