#ifndef STARTUP_H
#define STARTUP_H

class MainWindow;

// The entry's own steps, kept apart from main() so that tests can take them too.
namespace Startup {

// The names the settings are kept under; part of configureApplication().
void nameApplication();
void configureApplication();
void presentMainWindow(MainWindow &window);

} // namespace Startup

#endif // STARTUP_H
