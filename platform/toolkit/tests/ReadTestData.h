#pragma once

#include <QByteArray>

// n octets of a repeating a-z pattern (file contents for read tests).
inline QByteArray Pattern(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i) b.append(static_cast<char>('a' + i % 26));
    return b;
}
