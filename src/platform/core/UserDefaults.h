#pragma once

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// The user's settings: typed values (boolean, integer, double, text, data) under text keys,
// kept in one JSON file per domain, ~/.config/<domain>/settings.json. Each value is stored
// with its type, so a boolean and a text reading "true" stay different things. Every change
// is written at once, atomically (temporary file, then rename).
//
// A settings file that cannot be read as settings is moved aside as
// "settings.json.corrupt-<time>", so nothing is silently lost: when only some values are
// unreadable (a value of the wrong kind, say), every readable one is kept and written back;
// otherwise the domain starts empty.
// A file that exists but can't be opened (or moved aside) is never saved over: changes are
// kept in memory, the file is tried again at the next use, and the changes go on top of what
// it holds once it can be read.
class UserDefaults {
public:
    // The program's own domain, "MivoAudio".
    static UserDefaults& standard();
    // Another program's domain by name (the former application's settings, for example).
    static UserDefaults& persistentDomain(const QString& name);

    explicit UserDefaults(QString filePath);

    // The stored value with its type (bool, qlonglong, double, QString or QByteArray);
    // an invalid QVariant when nothing is stored under the key.
    QVariant object(const QString& key) const;
    bool contains(const QString& key) const;

    // Typed reads: a value only when one of that kind is stored.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<qlonglong> integer(const QString& key) const;
    // Lenient boolean read: false when absent; numbers are true unless 0; texts "true",
    // "yes" and "1" (any case) are true.
    bool boolForKey(const QString& key) const;

    // Stores a value of one of the five kinds; a value of another kind is refused (false).
    // Also false when the value couldn't be saved to the file (it stays set in memory).
    bool set(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { set(key, QVariant(value)); }
    void setString(const QString& key, const QString& value) { set(key, QVariant(value)); }
    void setData(const QString& key, const QByteArray& value) { set(key, QVariant(value)); }
    void setDouble(const QString& key, double value) { set(key, QVariant(value)); }
    void setInteger(const QString& key, qlonglong value) { set(key, QVariant(value)); }
    // False when the removal couldn't be saved.
    bool removeObject(const QString& key);

    // Why the last save failed (the system's text), or nothing when it succeeded.
    std::optional<QString> lastSaveError() const;

    // Every stored pair, in key order.
    QVariantMap dictionary() const;
    QStringList keys() const;
    // Whether the domain's file exists on disk.
    bool exists() const;
    QString filePath() const { return path_; }

    // Forgets everything and deletes the file; for tests.
    void clearForTesting();

private:
    void loadLocked() const;
    bool saveLocked() const;
    bool changeLocked(const QString& key, const QVariant& value);  // invalid: remove

    QString path_;
    mutable QMutex mutex_;
    mutable bool loaded_ = false;  // the file was read, moved aside, or there was none
    mutable QMap<QString, QVariant> values_;
    // Changes made while the file couldn't be read (an invalid value removes the key).
    mutable QMap<QString, QVariant> unsaved_;
    mutable std::optional<QString> saveError_;
};
