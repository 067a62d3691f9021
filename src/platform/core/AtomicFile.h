#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Replaces the file at `path` with `bytes` so that a reader only ever sees the old file or the
// whole new one, even when the disk fills or the program dies half-way: the bytes go to a
// hidden temporary file beside it, which is written in full, flushed to the disk and only then
// renamed over the old one. On any failure the temporary file is removed, the old file stays as
// it was, and the returned text says what went wrong (for example "No space left on device");
// nothing is returned on success. The folder is created when missing. Any thread; no Qt event
// loop needed.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);
