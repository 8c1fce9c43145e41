// The Qt application that bench_app_idle measures beside Corvale: a tray icon
// and a 250 ms timer that makes one round trip over a Unix socket per tick
// (the server's path is the first argument), as little as such an application
// can do. Exits 1 when the socket fails.
#include <QApplication>
#include <QIcon>
#include <QLocalSocket>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  if (argc < 2) return 64;
  QLocalSocket socket;
  socket.connectToServer(QString::fromLocal8Bit(argv[1]));
  if (!socket.waitForConnected(10000)) return 1;
  QPixmap picture(22, 22);
  picture.fill(Qt::black);
  QSystemTrayIcon tray{QIcon(picture)};
  tray.show();
  const QByteArray request(64, 'q');
  QTimer tick;
  tick.setInterval(250);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    socket.write(request);
    qint64 got = 0;
    while (got < request.size()) {
      if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(5000)) QApplication::exit(1);
      got += socket.read(request.size() - got).size();
    }
  });
  tick.start();
  return app.exec();
}
