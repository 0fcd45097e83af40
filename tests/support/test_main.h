#pragma once

#include <QApplication>
#include <QTest>

#include "base/allocator.h"
#include "base/constants.h"
#include "support/test_env.h"

// Like QTEST_MAIN, but every test process gets its own HOME and XDG directories first, and
// the allocator is set up as the program's is.
#define GLW_TEST_MAIN(TestClass)                                                                             \
    int main(int argc, char** argv) {                                                                        \
        limit_allocator_arenas();                                                                            \
        glw::test::isolate_environment();                                                                    \
        QApplication app(argc, argv);                                                                        \
        QApplication::setApplicationName(APP_NAME);                                                          \
        QApplication::setOrganizationName(ORG_NAME);                                                         \
        TestClass tc;                                                                                        \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }
