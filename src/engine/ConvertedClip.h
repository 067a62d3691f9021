#pragma once

#include <QString>

// The temporary files a clip is converted into for a cloned voice: "MivoAudio-converted-"
// files directly in the temporary folder. They are played or exported once and then deleted;
// whatever path the cloning service answers, nothing else is ever deleted as one.
namespace ConvertedClip {

inline constexpr const char* kPrefix = "MivoAudio-converted-";

// Whether `path` is absolute and names a file directly in the temporary folder whose name
// starts with the prefix.
bool isTemporary(const QString& path);

// Deletes `path` when it is such a file; errors are ignored.
void remove(const QString& path);

}  // namespace ConvertedClip
