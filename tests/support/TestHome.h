#pragma once

#include <QString>

// Every test binary runs with a home folder of its own (a temporary folder made before the
// application object exists), so tests never read or write the user's settings or data.
namespace TestHome {
// The temporary home folder of this test run.
QString path();
// Empties the standard settings (both the file and the in-memory copy) between tests.
void resetDefaults();
}  // namespace TestHome
