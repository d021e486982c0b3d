/*
 * Configures the Qt application before the window objects exist, shows the home page and runs the
 * event loop until exit.
 */
#include <QApplication>

#include "main_window.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    vyr::DevToolApp::configure(app);

    vyr::DevToolHomePage homePage;
    vyr::WindowManager windowManager(homePage);
    windowManager.waitUntilReadyToShow(
        [&windowManager] { windowManager.setTitle(vyr::mainWindowTitle); });
    homePage.show();
    return app.exec();
}
