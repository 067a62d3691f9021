/*
 * Reads the home folder through Qt and empties the shared UserDefaults object.
 */
#include "TestHome.h"

#include "platform/core/UserDefaults.h"

#include <QDir>
#include <QFile>

namespace TestHome {

QString path() { return QDir::homePath(); }

void resetDefaults() {
    UserDefaults::standard().clearForTesting();
}

}  // namespace TestHome
