#pragma once

#include <QDir>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Puts the process under a German locale (decimal comma) for the life of the object: Qt's
// default locale, and the C library's where the system can provide it (compiled into a
// private folder when it is not installed). Restores the C locale afterwards.
class GermanLocale {
public:
    GermanLocale() : previous_(QLocale()) {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        cLibrary_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (!cLibrary_ && !QStandardPaths::findExecutable("localedef").isEmpty()) {
            dir_ = std::make_unique<QTemporaryDir>();
            QProcess p;
            p.start("localedef", {"-i", "de_DE", "-f", "UTF-8", dir_->filePath("de_DE.UTF-8")});
            p.waitForFinished(60000);
            setenv("LOCPATH", QFile::encodeName(dir_->path()).constData(), 1);
            cLibrary_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
    }
    ~GermanLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        QLocale::setDefault(previous_);
    }

    // Whether printf itself now writes a decimal comma (so a test can prove it saw the locale).
    bool cLibraryIsGerman() const {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 3.5);
        return cLibrary_ && std::string(buf) == "3,5";
    }

private:
    QLocale previous_;
    bool cLibrary_ = false;
    std::unique_ptr<QTemporaryDir> dir_;
};
