#ifndef STARTUP_H
#define STARTUP_H

class MainWindow;

// The entry's own steps, kept apart from main() so that tests can take them too.
namespace Startup {

void configureApplication();
void loadNodeCredentials();
void presentMainWindow(MainWindow &window);

} // namespace Startup

#endif // STARTUP_H
