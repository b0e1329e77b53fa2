#include "corvane_sdk_impl.h"
#include "corvane_selector.h"
#include "qxstack/corvane_sdk.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace {

CCorvaneSdkImpl* Singleton() {
    // Never released: callers may hold it until the process ends.
    static CCorvaneSdkImpl* const instance = new CCorvaneSdkImpl();
    return instance;
}

}  // namespace

ICorvaneSdk* CorvaneCreator::CreateSingletonSdk() { return Singleton(); }

ICorvaneSelector* CorvaneCreator::CreateSelector() { return new CCorvaneSelector(); }

ICorvaneSdk* CorvaneCreator::CreateSdk() { return new CCorvaneSdkImpl(); }

void CorvaneCreator::DestroySdk(ICorvaneSdk* sdk) {
    if (!sdk || sdk == Singleton()) return;
    delete static_cast<CCorvaneSdkImpl*>(sdk);
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
