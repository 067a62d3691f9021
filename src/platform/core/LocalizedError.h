#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Base of every error the program throws: one complete message for the user.
class LocalizedError : public std::exception {
public:
    virtual QString localizedDescription() const = 0;
    const char* what() const noexcept override {
        if (what_.isEmpty()) what_ = localizedDescription().toUtf8();
        return what_.constData();
    }

private:
    mutable QByteArray what_;
};

// An error reported by a platform service (a file, a codec, the sound server, the audio
// graph): a domain naming the service or failure, a numeric code and a description.
class PlatformError : public LocalizedError {
public:
    PlatformError(QString domain, long long code, QString description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    const QString& domain() const { return domain_; }
    long long code() const { return code_; }
    QString localizedDescription() const override { return description_; }

private:
    QString domain_;
    long long code_;
    QString description_;
};
