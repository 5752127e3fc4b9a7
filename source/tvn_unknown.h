// The framework's object model: every object is reference counted and reached through
// interfaces that it hands out by 16-byte id.
//
// A class derives from CTvnUnknown (plain objects) or CTvnUnknown2 (objects that can live
// inside an outer object) and from the interfaces it answers. Every interface part of an
// object shares the object's one count: the class names its ITvnUnknown operations once
// (TVN_DECLARE_UNKNOWN or TVN_DECLARE_UNKNOWN2) and its QueryInterface compares the id with
// each interface it answers, in a fixed order, before handing the rest to its base.
//
// An object is destroyed inside the Release that takes its count from 1 to 0: the count is
// held at 1 while OnFinalRelease runs, so an AddRef/Release pair made there cannot start a
// second destruction. Every object counts itself among the live objects while it exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "source/corvane_types.h"

namespace Corvane {

// Root of every framework interface, in this slot order.
class ITvnUnknown {
public:
    // CORVANE_E_POINTER for a null out; CORVANE_E_NOINTERFACE with *out null for an id the
    // object does not answer; otherwise *out holds the interface with a reference added.
    virtual int32_t QueryInterface(const TVNGUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;   // the new count
    virtual uint32_t Release() = 0;  // the new count, 0 once the object is gone

protected:
    ~ITvnUnknown() = default;
};

// The identity of an object that can be aggregated: its own count and its own answers,
// whatever outer object it lives in.
class INonDelegatingTvnUnknown {
public:
    virtual int32_t NonDelegatingQueryInterface(const TVNGUID& iid, void** out) = 0;
    virtual uint32_t NonDelegatingAddRef() = 0;
    virtual uint32_t NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingTvnUnknown() = default;
};

// Marks framework implementation objects.
class CTvnBaseObject {};

// The number of framework objects in existence.
int32_t GetLiveObjectCount();

class CTvnUnknown : public ITvnUnknown, public CTvnBaseObject {
public:
    // Answers ITvnUnknown with the object itself.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // The shared tail of every QueryInterface: CORVANE_E_POINTER for a null out, else
    // *out = object with a reference added through it.
    template <class I>
    static int32_t CopyOut(I* object, void** out) {
        if (out == nullptr) return CORVANE_E_POINTER;
        *out = object;
        object->AddRef();
        return CORVANE_OK;
    }

protected:
    CTvnUnknown();
    virtual ~CTvnUnknown();
    CTvnUnknown(const CTvnUnknown&) = delete;
    CTvnUnknown& operator=(const CTvnUnknown&) = delete;

    // Runs before destruction, with the count held at 1: objects that must detach from a
    // host first do it here.
    virtual void OnFinalRelease() {}

private:
    std::atomic<int32_t> m_refCount{0};
};

class CTvnUnknown2 : public INonDelegatingTvnUnknown, public CTvnBaseObject {
public:
    // Answers ITvnUnknown with the object's non-delegating identity.
    int32_t NonDelegatingQueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t NonDelegatingAddRef() override;
    uint32_t NonDelegatingRelease() override;

    // What every interface of the object does with ITvnUnknown's operations: pass them to
    // the owner, which is the outer object or, without one, the object's own identity.
    int32_t DelegatingQueryInterface(const TVNGUID& iid, void** out) {
        return m_pOwner->QueryInterface(iid, out);
    }
    uint32_t DelegatingAddRef() { return m_pOwner->AddRef(); }
    uint32_t DelegatingRelease() { return m_pOwner->Release(); }

protected:
    // `owner` is the outer object's ITvnUnknown, or null for an object on its own.
    explicit CTvnUnknown2(ITvnUnknown* owner);
    virtual ~CTvnUnknown2();
    CTvnUnknown2(const CTvnUnknown2&) = delete;
    CTvnUnknown2& operator=(const CTvnUnknown2&) = delete;

    virtual void OnFinalRelease() {}

private:
    // The non-delegating operations seen as an ITvnUnknown: the identity the object hands
    // out and, without an outer object, its owner.
    class Identity final : public ITvnUnknown {
    public:
        explicit Identity(CTvnUnknown2* self) : self_(self) {}
        int32_t QueryInterface(const TVNGUID& iid, void** out) override {
            return self_->NonDelegatingQueryInterface(iid, out);
        }
        uint32_t AddRef() override { return self_->NonDelegatingAddRef(); }
        uint32_t Release() override { return self_->NonDelegatingRelease(); }

    private:
        CTvnUnknown2* self_;
    };

    std::atomic<int32_t> m_refCount{0};
    Identity m_identity{this};
    ITvnUnknown* m_pOwner;
};

// The ITvnUnknown operations of a class built on CTvnUnknown that adds interfaces; the
// class defines QueryInterface.
#define TVN_DECLARE_UNKNOWN                                                     \
    int32_t QueryInterface(const ::Corvane::TVNGUID& iid, void** out) override; \
    uint32_t AddRef() override {                                                \
        return ::Corvane::CTvnUnknown::AddRef();                                \
    }                                                                           \
    uint32_t Release() override {                                               \
        return ::Corvane::CTvnUnknown::Release();                               \
    }

// The same for a class built on CTvnUnknown2: its interfaces delegate to the owner; the
// class defines NonDelegatingQueryInterface.
#define TVN_DECLARE_UNKNOWN2                                                     \
    int32_t QueryInterface(const ::Corvane::TVNGUID& iid, void** out) override { \
        return DelegatingQueryInterface(iid, out);                               \
    }                                                                            \
    uint32_t AddRef() override {                                                 \
        return DelegatingAddRef();                                               \
    }                                                                            \
    uint32_t Release() override {                                                \
        return DelegatingRelease();                                              \
    }                                                                            \
    int32_t NonDelegatingQueryInterface(const ::Corvane::TVNGUID& iid, void** out) override;

// Holds one reference to an interface and gives it back when it goes.
template <class T>
class CTvnPtr {
public:
    CTvnPtr() = default;
    explicit CTvnPtr(T* adopted) : p_(adopted) {}  // takes over a reference the caller holds
    CTvnPtr(const CTvnPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    CTvnPtr(CTvnPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    CTvnPtr& operator=(CTvnPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~CTvnPtr() { Reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* Detach() { return std::exchange(p_, nullptr); }

    // Drops what it held and asks `object` for `iid`; the result of QueryInterface.
    template <class U>
    int32_t Query(U* object, const TVNGUID& iid) {
        Reset();
        if (object == nullptr) return CORVANE_E_INVALIDARG;
        void* out = nullptr;
        const int32_t result = object->QueryInterface(iid, &out);
        if (result == CORVANE_OK) p_ = static_cast<T*>(out);
        return result;
    }

private:
    T* p_ = nullptr;
};

// An initialisation that always succeeds, for objects without one.
struct TvnNoInit {
    template <class T>
    bool operator()(T&) const {
        return true;
    }
};

// The creation pattern of every framework object: CORVANE_E_INVALIDARG for a null out; a
// new T (CORVANE_E_OUTOFMEMORY when it cannot be made) holding one reference while `init`
// runs (CORVANE_E_FAIL when it fails, and the object goes); then the result of asking it
// for `iid`. The caller ends with the only reference.
template <class T, class Init = TvnNoInit, class... Args>
int32_t CreateTvnObject(const TVNGUID& iid, void** out, Init&& init, Args&&... args) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr) return CORVANE_E_OUTOFMEMORY;
    object->AddRef();
    const int32_t result = init(*object) ? object->QueryInterface(iid, out) : CORVANE_E_FAIL;
    object->Release();
    return result;
}

// The same, handing the interface out typed.
template <class T, class I, class Init = TvnNoInit, class... Args>
int32_t CreateTvnInterface(const TVNGUID& iid, I** out, Init&& init, Args&&... args) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    void* made = nullptr;
    const int32_t result =
        CreateTvnObject<T>(iid, &made, std::forward<Init>(init), std::forward<Args>(args)...);
    *out = static_cast<I*>(made);
    return result;
}

}  // namespace Corvane
