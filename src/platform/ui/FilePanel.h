#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The open and save panels. The program asks through this interface, so the engine needs no
// window and tests need no dialog: `QtFilePanel` shows Qt's file dialog, `ScriptedFilePanel`
// answers from a script. Panels answer later, on the main thread, through the callback; a
// cancelled panel answers with no location.
class FilePanel {
public:
    // What a panel lets the user pick, by file name extension.
    enum class ContentType { audio, mpeg4Audio, wav };

    struct OpenRequest {
        ContentType type = ContentType::audio;
        bool multiple = false;  // several files may be picked
    };
    struct SaveRequest {
        ContentType type = ContentType::mpeg4Audio;
        QString suggestedName;  // a file name, extension included
    };
    // The chosen files (absolute paths); empty when cancelled.
    using OpenDone = std::function<void(QStringList paths)>;
    // The chosen location (absolute path); none when cancelled.
    using SaveDone = std::function<void(std::optional<QString> path)>;

    virtual ~FilePanel() = default;
    virtual void open(const OpenRequest& request, OpenDone done) = 0;
    virtual void save(const SaveRequest& request, SaveDone done) = 0;

    // Lower-case extensions without the dot: audio wav, caf, aif, aiff, flac, ogg, opus, mp3,
    // m4a, aac; MPEG-4 audio m4a; WAV wav.
    static QStringList extensions(ContentType type);
    // The dialog filter, for example "Audio files (*.wav *.caf ...)".
    static QString nameFilter(ContentType type);
    // Whether `path` ends in one of the type's extensions (any case).
    static bool matches(ContentType type, const QString& path);

    // The panels the program uses: a QtFilePanel unless one was set (tests set a scripted one).
    static std::shared_ptr<FilePanel> shared();
    static void setShared(std::shared_ptr<FilePanel> panel);
};
