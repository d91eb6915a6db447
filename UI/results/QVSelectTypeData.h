#pragma once
// One file-type category as the picker shows it: its label, the name of its picture and its bit.

#include <QString>
#include <cstdint>

class QVSelectTypeData {
public:
    QVSelectTypeData(QString title, QString icon, int32_t type)
        : m_title(std::move(title)), m_icon(std::move(icon)), m_type(type)
    {
    }
    const QString& title() const { return m_title; }
    const QString& icon() const { return m_icon; }
    int32_t type() const { return m_type; }

private:
    QString m_title;
    QString m_icon;
    int32_t m_type;
};
