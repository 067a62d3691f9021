#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

// The page's own preview player: plays one audio file unchanged, through no voice, on the
// system default output, independent of the engine's clip playback. At most one preview
// exists; it owns the decoded file and its output stream.
//
// The output's stream thread only copies samples and, past the end of the file, raises a
// flag; a timer on the main thread sees the flag and ends that very preview, so a finish of
// a preview that was replaced meanwhile never ends the newer one. The same timer ends a
// preview whose stream the sound server ended or whose device went away, which would
// otherwise show as playing for ever. A file that cannot be opened, or whose stream does
// not start, plays nothing and says nothing.
class ClipPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> playing READ playing NOTIFY playingChanged)

public:
    explicit ClipPlayer(QObject* parent = nullptr);
    ~ClipPlayer() override;

    // The file being previewed (absolute path); none when idle.
    std::optional<QString> playing() const { return playing_; }

    // Ends any preview, then previews `path` from its start.
    void play(const QString& path);
    // Ends the preview, if any; always publishes `playing` as none.
    void stop();
    // Stops when `path` is the file being previewed, else plays it.
    void toggle(const QString& path);

    // How often the main thread looks for the end of the file or of its stream.
    static constexpr int kFinishPollMs = 40;

signals:
    void playingChanged();

private:
    class Preview;

    void setPlaying(std::optional<QString> path);
    void checkFinished();

    std::optional<QString> playing_;
    std::unique_ptr<Preview> player_;
    QTimer finishTimer_;
};
