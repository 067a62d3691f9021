#pragma once

#include <QString>

// Takes over, once per user, what the former application left behind: its settings (copied
// where this program has no value of its own) and its support folder "MivoVoiceChanger"
// (moved into place, with the paths that the voice-lab environment keeps in its files
// pointed at the new folder). Runs on the main thread before any long-lived object exists;
// reports nothing and never stops the start.
class LegacyMigration {
public:
    // Settings key of the done flag; written only after everything else, so a start that
    // ended half-way finishes the job at the next start.
    static constexpr const char* kDoneKey = "migratedFromMivoVoiceChanger";
    // The former application's settings domain and support folder name.
    static constexpr const char* kFormerDomain = "MivoVoiceChanger";
    static constexpr const char* kFormerFolderName = "MivoVoiceChanger";

    static void run();

    // Replaces `oldPath` by `newPath` where it stands as a whole path: at the end of the
    // text or followed by a separator, never inside a longer name such as oldPath + "Old".
    // Answers whether anything was replaced.
    static bool replaceWholePath(QString& text, const QString& oldPath, const QString& newPath);

private:
    static void moveSupportFolder();
    static void repairLabPaths(const QString& oldPath, const QString& newPath);
};
