#include "media/camera_names.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <dshow.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace {

// Releases a COM interface when dropped.
template <class T> struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

} // namespace

QStringList directshow_camera_names() {
    QStringList names;
    // The GUI thread already runs COM single-threaded (Qt's platform plugin starts it); asking
    // for another mode then fails with RPC_E_CHANGED_MODE and COM is usable all the same.
    const HRESULT started = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        ComPtr<ICreateDevEnum> devices;
        ComPtr<IEnumMoniker> found;
        // S_FALSE, and no enumerator, when the category is empty.
        if (SUCCEEDED(::CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_ICreateDevEnum, reinterpret_cast<void**>(devices.out()))) &&
            devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, found.out(), 0) == S_OK) {
            for (;;) {
                ComPtr<IMoniker> device;
                if (found->Next(1, device.out(), nullptr) != S_OK) break;
                ComPtr<IPropertyBag> properties;
                QString name;
                if (SUCCEEDED(device->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                    reinterpret_cast<void**>(properties.out())))) {
                    VARIANT value;
                    ::VariantInit(&value);
                    if (SUCCEEDED(properties->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR)
                        name = QString::fromWCharArray(value.bstrVal).trimmed();
                    ::VariantClear(&value);
                }
                // An unnamed device still holds its index: the labels number it.
                names.append(name);
            }
        }
    }
    if (SUCCEEDED(started)) ::CoUninitialize();
    return names;
}
