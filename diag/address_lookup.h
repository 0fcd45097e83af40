#pragma once

#include <QStringList>
#include <QThread>

// Finds this machine's addresses on a thread of its own: host-name resolution can take seconds
// on a machine whose resolver does not answer. Deletes itself when finished.
class AddressLookup : public QThread {
    Q_OBJECT

public:
    explicit AddressLookup(QObject* parent = nullptr);

signals:
    void found(const QStringList& ips);

protected:
    void run() override;
};
