// A gate store of user "u1" loaded from a fresh data folder, with gates made in a temporary
// folder.
#pragma once

#include "GateTestFiles.h"

#include "gates/DataManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace gatetest {

class GateStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFreshUserFolder("u1");
        store_ = std::make_unique<DataManager>(nullptr);
        QList<TGRecord> records;
        QList<TGFile> files;
        ASSERT_TRUE(store_->LoadUsrTGData("u1", records, files));
    }

    QString Gate(const QString& name) const { return dir_.path() + "/" + name; }

    // A gate folder with its tgbase.dat, added to the store.
    bool Add(const QString& name, int enable = 1) {
        const TGBase base = SampleBase(Gate(name), "u1");
        MakeGateFolder(base);
        return store_->AppendDispatchGate(base, base.uploadedOption, enable);
    }

    QTemporaryDir dir_;
    std::unique_ptr<DataManager> store_;
};

}  // namespace gatetest
