#ifndef STARTUP_H
#define STARTUP_H

class MainWindow;

// The entry's own steps, kept apart from main() so that tests can take them too.
namespace Startup {

// The node password, and the Authorization header made from it, live in this process's
// memory: no core file may carry them off, and no other process of the account may read
// them through ptrace or /proc. Taken first thing in main().
void keepMemoryPrivate();
// The names the settings are kept under; part of configureApplication().
void nameApplication();
void configureApplication();
void presentMainWindow(MainWindow &window);

} // namespace Startup

#endif // STARTUP_H
