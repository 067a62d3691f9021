/*
 * Keeps one in-memory map per settings file, loaded at first use and written back whole after a
 * change. Public methods take the mutex, and the methods ending in Locked rely on it being held.
 * Reads and changes both go through loadLocked(), which may itself save, either to repair a
 * damaged file or to add changes that had to wait. While the file can't be read, loaded_ stays
 * false, so each use tries again and changes collect in unsaved_.
 */
#include "UserDefaults.h"

#include "AppPaths.h"
#include "AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>

namespace {

constexpr const char* kFileName = "settings.json";

// An invalid QVariant lands in the default branch too, so set() can't be used to remove a key.
bool isStorable(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        return false;
    }
}

// Brings a storable value to its canonical kind: integers as qlonglong, floats as double.
QVariant canonical(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QVariant(v.toLongLong());
    case QMetaType::Float:
        return QVariant(v.toDouble());
    default:
        return v;
    }
}

// Expects a canonical value: 42 as qlonglong becomes type "integer" with value "42", while a plain
// int would match no case and give an empty object, which decode() rejects.
QJsonObject encode(const QVariant& v) {
    QJsonObject o;
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        o["type"] = "bool";
        o["value"] = v.toBool();
        break;
    case QMetaType::LongLong:
        // As text, so integers beyond 2^53 survive.
        o["type"] = "integer";
        o["value"] = QString::number(v.toLongLong());
        break;
    case QMetaType::Double:
        o["type"] = "double";
        o["value"] = v.toDouble();
        break;
    case QMetaType::QString:
        o["type"] = "string";
        o["value"] = v.toString();
        break;
    case QMetaType::QByteArray:
        o["type"] = "data";
        o["value"] = QString::fromLatin1(v.toByteArray().toBase64());
        break;
    default:
        break;
    }
    return o;
}

// Both the type name and the JSON kind must fit. Type "bool" with the text "true" gives nothing,
// and the caller then treats the file as damaged.
std::optional<QVariant> decode(const QJsonValue& entry) {
    if (!entry.isObject()) return std::nullopt;
    const QJsonObject o = entry.toObject();
    const QString type = o.value("type").toString();
    const QJsonValue value = o.value("value");
    if (type == "bool" && value.isBool()) return QVariant(value.toBool());
    if (type == "integer" && value.isString()) {
        bool ok = false;
        // Text such as "12x", or a number outside the 64-bit range, clears ok and falls through to
        // the failure return.
        const qlonglong n = value.toString().toLongLong(&ok);
        if (ok) return QVariant(n);
    }
    if (type == "double" && value.isDouble()) return QVariant(value.toDouble());
    if (type == "string" && value.isString()) return QVariant(value.toString());
    if (type == "data" && value.isString()) {
        // Aborting on errors makes damaged Base64 an unreadable value instead of silently decoding
        // to different bytes.
        auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
        if (result) return QVariant(*result);
    }
    return std::nullopt;
}

}  // namespace

UserDefaults& UserDefaults::standard() { return persistentDomain("MivoAudio"); }

UserDefaults& UserDefaults::persistentDomain(const QString& name) {
    // Guards the registry only; each domain has its own mutex for its values.
    static QMutex registryMutex;
    static std::map<QString, std::unique_ptr<UserDefaults>> registry;
    QMutexLocker lock(&registryMutex);
    const QString path = QDir(AppPaths::configFolder(name)).filePath(kFileName);
    // Keyed by path, not name, so a changed config root yields a separate object. Sharing one
    // object per path means all callers of this method use the same mutex and cached values, and
    // can't overwrite each other's changes from stale copies. Entries are never erased, so the
    // returned reference stays valid.
    auto& slot = registry[path];
    if (!slot) slot = std::make_unique<UserDefaults>(path);
    return *slot;
}

UserDefaults::UserDefaults(QString filePath) : path_(std::move(filePath)) {}

// Call with mutex_ held. The early returns leave loaded_ false and values_ untouched, which makes
// the next use try the file again.
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    QMap<QString, QVariant> read;
    QFile file(path_);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            // Neither read nor moved aside: it must not be saved over. Tried again next time.
            qWarning("The settings in %s can't be read: %s", qPrintable(path_), qPrintable(file.errorString()));
            return;
        }
        const QByteArray bytes = file.readAll();
        // readAll() may hand back part of the file without reporting a failure, so the error state
        // decides; a partial read must not pass for a damaged file.
        const bool readAll = file.error() == QFileDevice::NoError;
        file.close();
        if (!readAll) {
            qWarning("The settings in %s can't be read: %s", qPrintable(path_), qPrintable(file.errorString()));
            return;
        }

        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
        const bool parsed = err.error == QJsonParseError::NoError && doc.isObject() &&
                            doc.object().value("values").isObject();
        // A file with an empty "values" object counts as whole and stays in place.
        bool whole = parsed;
        if (parsed) {
            // One value that can't be read costs only that value; the others are kept.
            const QJsonObject values = doc.object().value("values").toObject();
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (auto v = decode(it.value())) read.insert(it.key(), *v);
                else whole = false;
            }
        }
        if (!whole) {
            // Keep the file for the user under another name.
            const QString stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss-zzz");
            const QString aside = path_ + ".corrupt-" + stamp;
            if (read.isEmpty()) {
                // Nothing in it could be read: start afresh.
                if (!QFile::rename(path_, aside)) {
                    qWarning("The damaged settings in %s can't be moved aside", qPrintable(path_));
                    // With loaded_ still false, changeLocked() won't save over the file that
                    // couldn't be moved.
                    return;
                }
            } else if (auto error = writeFileAtomically(aside, bytes)) {
                // Not kept aside (a full disk, say): what could be read is used, and the file is
                // left as it is until a change is saved.
                qWarning("The damaged settings in %s can't be kept aside: %s", qPrintable(path_), qPrintable(*error));
            } else {
                // Kept: what could be read is written back in place of it.
                loaded_ = true;
                // Must be set before saveLocked(), which writes values_ and not the local map.
                values_ = read;
                saveLocked();
            }
            qWarning("The settings in %s were damaged; %lld readable values kept", qPrintable(path_),
                     static_cast<long long>(read.size()));
        }
    }
    loaded_ = true;
    values_ = read;
    // With no waiting changes, loading an undamaged file ends without writing to it.
    if (unsaved_.isEmpty()) return;
    // Replays the waiting changes over the file's contents: with a=1 and b=2 in the file, a
    // waiting a=5 and a waiting removal of b leave only a=5.
    for (auto it = unsaved_.begin(); it != unsaved_.end(); ++it) {
        if (it.value().isValid()) values_.insert(it.key(), it.value());
        else values_.remove(it.key());
    }
    // Can be cleared before the save: values_ now holds these changes, and every later save writes
    // all of values_.
    unsaved_.clear();
    saveLocked();
}

// Since the whole map is written, a successful save also carries changes whose own save failed
// earlier, and it clears the stored error.
bool UserDefaults::saveLocked() const {
    QJsonObject values;
    for (auto it = values_.begin(); it != values_.end(); ++it) values[it.key()] = encode(it.value());
    QJsonObject root;
    root["values"] = values;
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    saveError_ = writeFileAtomically(path_, bytes);
    if (saveError_) qWarning("The settings couldn't be saved to %s: %s", qPrintable(path_), qPrintable(*saveError_));
    return !saveError_;
}

// An invalid value means removal. The result tells whether the file agrees with memory, not
// whether the change took effect in memory.
bool UserDefaults::changeLocked(const QString& key, const QVariant& value) {
    loadLocked();
    if (!loaded_) {
        if (value.isValid()) values_.insert(key, value);
        else values_.remove(key);
        // Recorded even when values_ lacks the key, because the unread file may hold it and the
        // removal must then be replayed.
        unsaved_.insert(key, value);
        saveError_ = QStringLiteral("The settings file “%1” can't be read.").arg(path_);
        return false;
    }
    // Removing an absent key succeeds without rewriting the file.
    if (value.isValid()) values_.insert(key, value);
    else if (values_.remove(key) == 0) return true;
    return saveLocked();
}

// Returns a copy, so the typed reads below examine it after the lock is released. They must not
// lock mutex_ themselves, as QMutex isn't recursive by default.
QVariant UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&mutex_);
    loadLocked();
    return values_.value(key);
}

bool UserDefaults::contains(const QString& key) const {
    QMutexLocker lock(&mutex_);
    loadLocked();
    return values_.contains(key);
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const QVariant v = object(key);
    // An absent key arrives as an invalid QVariant, whose type matches none of the kinds, so it
    // needs no separate test.
    if (v.metaType().id() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant v = object(key);
    if (v.metaType().id() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const {
    const QVariant v = object(key);
    if (v.metaType().id() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    const QVariant v = object(key);
    const int t = v.metaType().id();
    // Integers are accepted too: a stored 3 reads as 3.0. Beyond 2^53 the result may be rounded.
    if (t == QMetaType::Double || t == QMetaType::LongLong) return v.toDouble();
    return std::nullopt;
}

std::optional<qlonglong> UserDefaults::integer(const QString& key) const {
    const QVariant v = object(key);
    // Stricter than doubleValue(): a stored 3.0 gives nothing here.
    if (v.metaType().id() != QMetaType::LongLong) return std::nullopt;
    return v.toLongLong();
}

bool UserDefaults::boolForKey(const QString& key) const {
    const QVariant v = object(key);
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        // Surrounding spaces are ignored as well: " Yes " is true, while "on" is false.
        const QString s = v.toString().trimmed().toLower();
        return s == "true" || s == "yes" || s == "1";
    }
    default:
        return false;
    }
}

bool UserDefaults::set(const QString& key, const QVariant& value) {
    if (!isStorable(value)) return false;
    QMutexLocker lock(&mutex_);
    // Canonical form is what the typed reads and encode() test for; an int 7 kept as it came would
    // be invisible to integer().
    return changeLocked(key, canonical(value));
}

bool UserDefaults::removeObject(const QString& key) {
    QMutexLocker lock(&mutex_);
    return changeLocked(key, QVariant());
}

QVariantMap UserDefaults::dictionary() const {
    QMutexLocker lock(&mutex_);
    loadLocked();
    QVariantMap map;
    for (auto it = values_.begin(); it != values_.end(); ++it) map.insert(it.key(), it.value());
    return map;
}

QStringList UserDefaults::keys() const {
    QMutexLocker lock(&mutex_);
    loadLocked();
    return values_.keys();
}

std::optional<QString> UserDefaults::lastSaveError() const {
    QMutexLocker lock(&mutex_);
    // Doesn't load the file, so it reports nothing before the first save attempt. It can also hold
    // the "can't be read" text set by changeLocked().
    return saveError_;
}

// Needs no lock, as path_ doesn't change after construction. A domain that was only read may have
// no file yet.
bool UserDefaults::exists() const { return QFile::exists(path_); }

void UserDefaults::clearForTesting() {
    QMutexLocker lock(&mutex_);
    values_.clear();
    unsaved_.clear();
    // Makes the next use look at the disk again instead of trusting the emptied map.
    loaded_ = false;
    QFile::remove(path_);
}
