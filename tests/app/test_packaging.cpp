/*
 * Installs the finished build into a temporary folder with cmake and tests that tree as a Linux
 * desktop would meet it: files, icons, menu entry, metainfo, the search for data files and the
 * camera library, and a real start of the program. The install happens once, in initTestCase, and
 * the cases share the tree; if it fails, QtTest runs none of them. Helper programs copied into the
 * shared bin folder are taken out again after their run. Short-lived programs go through one
 * helper that waits for them and returns exit code and output.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/test_env.h"
#include "support/test_main.h"

namespace {

const QString APP_ID = "org.nethercourt.Gloamwire";

// An exit code of -1 stands for a program that did not end in an orderly way: it crashed, ran out
// of time or could not be started.
struct Run {
    int exit_code = -1;
    QString output;
};

Run run(const QString& program, const QStringList& args, const QString& dir = QString()) {
    QProcess p;
    // Puts stderr into the same text as stdout, so a tool's complaint appears in the failure
    // message. It also means that the exact comparisons on probe output fail if the probe prints a
    // warning.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!dir.isEmpty()) p.setWorkingDirectory(dir);
    p.start(program, args);
    // Also false when the program could not be started, so that case takes this branch too.
    if (!p.waitForFinished(60000)) {
        p.kill();
        // Waits for the killed process to be gone before its QProcess is destroyed.
        p.waitForFinished();
        return {-1, "timed out: " + program};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Gives the value of the first line that begins with the key and '=', so "Icon=abc" gives "abc". A
// file that cannot be opened or a key that is absent gives an empty string. The key goes into the
// pattern unescaped, so it must hold no characters special to regular expressions.
QString key_of(const QString& desktop_file, const QString& key) {
    QFile f(desktop_file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QRegularExpression line("^" + key + "=(.*)$", QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(f.readAll())).captured(1);
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT

    QTemporaryDir prefix;

    QString installed(const QString& path) const { return QDir(prefix.path()).filePath(path); }

private slots:
    void initTestCase() {
        QVERIFY(prefix.isValid());
        // Installs from the existing build folder, and the prefix given here overrides the
        // configured one, so the files land in the temporary folder.
        const Run install = run("cmake", {"--install", glw::test::build_dir(), "--prefix", prefix.path()});
        QVERIFY2(install.exit_code == 0, qPrintable(install.output));
    }

    void install_puts_everything_in_the_usual_places() {
        for (const QString& path :
             {QString("bin/gloamwire"), QString("share/gloamwire/icon.ico"),
              QString("share/gloamwire/splash.png"), "share/applications/" + APP_ID + ".desktop",
              "share/metainfo/" + APP_ID + ".metainfo.xml"})
            QVERIFY2(QFile::exists(installed(path)), qPrintable(path));

        // Each hicolor icon has the size its folder names.
        for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
            // The first arg fills both places of %1, so size 16 gives the folder "16x16"; the
            // second puts the name in %2.
            const QString path = QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(APP_ID);
            const QImage icon(installed(path));
            // A missing or unreadable file gives a null image. Testing that first reports the
            // path, where the size comparison would show only numbers.
            QVERIFY2(!icon.isNull(), qPrintable(path));
            QCOMPARE(icon.size(), QSize(size, size));
        }
        QCOMPARE(QImage(installed("share/gloamwire/splash.png")).size(), QSize(800, 600));
        QVERIFY(!QImage(installed("share/gloamwire/icon.ico")).isNull());

        // The menu entry names the installed icon and program, and the metainfo names the entry.
        const QString entry = installed("share/applications/" + APP_ID + ".desktop");
        QCOMPARE(key_of(entry, "Icon"), APP_ID);
        // Exec may carry arguments after the program, so only the part before the first space is
        // looked up in bin.
        QVERIFY(QFile::exists(installed("bin/" + key_of(entry, "Exec").section(' ', 0, 0))));
        QFile metainfo(installed("share/metainfo/" + APP_ID + ".metainfo.xml"));
        QVERIFY(metainfo.open(QIODevice::ReadOnly));
        QVERIFY(
            metainfo.readAll().contains("<launchable type=\"desktop-id\">" + APP_ID.toUtf8() + ".desktop<"));
    }

    void validators_accept_entry_and_metainfo_data() {
        QTest::addColumn<QString>("tool");
        // The paths are relative to the install prefix, which the case passes as the working
        // directory. With --no-net the metainfo check does not depend on a network.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("desktop entry")
            << "desktop-file-validate" << QStringList{"share/applications/" + APP_ID + ".desktop"};
        QTest::newRow("metainfo") << "appstreamcli"
                                  << QStringList{"validate", "--no-net",
                                                 "share/metainfo/" + APP_ID + ".metainfo.xml"};
    }
    void validators_accept_entry_and_metainfo() {
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        // Skips just the row whose tool is absent; the other row still runs.
        if (QStandardPaths::findExecutable(tool).isEmpty()) QSKIP(qPrintable(tool + " is not installed"));
        const Run check = run(tool, args, prefix.path());
        QVERIFY2(check.exit_code == 0, qPrintable(check.output));
        // desktop-file-validate is silent when content; anything it prints is a complaint.
        if (tool == "desktop-file-validate")
            QVERIFY2(check.output.trimmed().isEmpty(), qPrintable(check.output));
    }

    void installed_program_finds_its_data_files_and_a_loose_one_the_working_directory() {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        // The probe has to run from the installed bin folder, because the answer expected is the
        // share folder next to it. The working directory is elsewhere, so it cannot supply that
        // answer.
        const QString probe = installed("bin/resource_probe");
        QVERIFY(QFile::copy(QStringLiteral(GLW_HELPER_RESOURCE_PROBE), probe));
        const Run from_install = run(probe, {}, elsewhere.path());
        // Removed before the comparison, which returns on failure and would leave the probe in the
        // shared tree.
        QFile::remove(probe);
        QCOMPARE(from_install.output.trimmed(),
                 QDir(installed("share/gloamwire")).canonicalPath() + "/splash.png");

        // The same program run from its build place must answer with the working directory. That
        // folder is empty, so the path is given even though no such file is there.
        const Run from_build = run(QStringLiteral(GLW_HELPER_RESOURCE_PROBE), {}, elsewhere.path());
        QCOMPARE(from_build.output.trimmed(), QDir(elsewhere.path()).canonicalPath() + "/splash.png");
    }

    // The program finds the camera library where the install put it, and says why when it
    // cannot load one: none beside it, or a file there that is no library.
    void installed_program_loads_the_camera_library() {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString probe = installed("bin/camera_library_probe");
        QVERIFY(QFile::copy(QStringLiteral(GLW_HELPER_CAMERA_LIBRARY_PROBE), probe));
        const Run from_install = run(probe, {}, elsewhere.path());
        QFile::remove(probe);
        QCOMPARE(from_install.output.trimmed(), QString("loaded"));

        // Copied alone into an empty folder, so there is no library beside it until the broken one
        // is written below.
        const QString loose = QDir(elsewhere.path()).filePath("camera_library_probe");
        QVERIFY(QFile::copy(QStringLiteral(GLW_HELPER_CAMERA_LIBRARY_PROBE), loose));
        const Run missing = run(loose, {}, elsewhere.path());
        QVERIFY2(missing.output.startsWith("Camera library unavailable: "), qPrintable(missing.output));

        QFile broken(QDir(elsewhere.path()).filePath("libgloamwire-camera.so"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a library\n");
        broken.close();
        const Run unloadable = run(loose, {}, elsewhere.path());
        QVERIFY2(unloadable.output.startsWith("Camera library unavailable: "), qPrintable(unloadable.output));
        // Naming the file shows that it was found and refused, which the opening words shared with
        // the missing case would not tell.
        QVERIFY2(unloadable.output.contains(broken.fileName()), qPrintable(unloadable.output));
    }

    void installed_program_starts_and_listens() {
        const int port = glw::test::free_port();
        {
            // The block ends before the program starts, and destroying the object writes the port
            // to disk, where the other process can read it.
            QSettings settings(ORG_NAME, APP_NAME);
            settings.setValue("server_port", port);
        }
        QTemporaryDir elsewhere;
        QProcess program;
        program.setWorkingDirectory(elsewhere.path());
        program.start(installed("bin/gloamwire"), {});
        QVERIFY(program.waitForStarted());
        // The splash plays for about 4.5 s before the window and its listener exist.
        const QString expected = QString("Server listening on port %1").arg(port);
        QString out;
        // Each read returns only what is new, so the pieces are added up until the line is
        // complete. A program that has ended stops the wait at once instead of using up the 30
        // seconds, and the check below then tells success from an early end.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         out += QString::fromUtf8(program.readAllStandardOutput());
                         return out.contains(expected) || program.state() == QProcess::NotRunning;
                     },
                     30000),
                 qPrintable(out));
        QVERIFY2(out.contains(expected), qPrintable(out + QString::fromUtf8(program.readAllStandardError())));
        QVERIFY2(!out.contains("Splash error"), qPrintable(out));
        // Asks the program to end and does not kill it, so it must still react to the request
        // within ten seconds.
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }
};

GLW_TEST_MAIN(TestPackaging)
#include "test_packaging.moc"
