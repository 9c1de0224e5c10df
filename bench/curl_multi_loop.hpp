// The peer of the HTTP benchmarks: a plain curl-multi loop, the least any client over libcurl can
// do for the same load. It keeps `in_flight` easy handles busy, each POSTing the next body to one
// URL and reading the whole response into memory (as the clients under test do); the handles, and
// so their connections, are reused from one request to the next and from one run to the next.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace ovra::bench {

class CurlMultiLoop {
 public:
  CurlMultiLoop(std::string url, const std::vector<std::string>& headers) : url_(std::move(url)) {
    multi_ = curl_multi_init();
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
  }
  ~CurlMultiLoop() {
    for (auto& s : slots_) curl_easy_cleanup(s.easy);
    curl_slist_free_all(headers_);
    curl_multi_cleanup(multi_);
  }
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  // Posts bodies[0], bodies[1], ... (`requests` in all, the bodies taken in turn) with `in_flight`
  // at a time; the seconds it took. Requests that fail or answer other than 200 are reported.
  double run(const std::vector<std::string>& bodies, std::size_t requests, std::size_t in_flight) {
    while (slots_.size() < std::min(in_flight, requests)) {
      Slot& s = slots_.emplace_back();
      s.easy = curl_easy_init();
      curl_easy_setopt(s.easy, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &keep);
      curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s.response);
      curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
    }
    std::size_t next = 0, finished = 0, good = 0;
    auto start = [&](Slot& s) {
      s.response.clear();
      curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, bodies[next % bodies.size()].c_str());
      curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
      ++next;
      curl_multi_add_handle(multi_, s.easy);
    };
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::min(in_flight, requests); ++i) start(slots_[i]);
    while (finished < requests) {
      int running = 0, left = 0;
      curl_multi_perform(multi_, &running);
      bool any = false;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        any = true;
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        good += m->data.result == CURLE_OK && status == 200;
        ++finished;
        Slot* s = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
        curl_multi_remove_handle(multi_, m->easy_handle);
        if (next < requests) start(*s);
      }
      if (!any) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (good != requests) std::fprintf(stderr, "curl-multi loop: %zu of %zu requests failed\n", requests - good, requests);
    return seconds;
  }

 private:
  struct Slot {
    CURL* easy = nullptr;
    std::string response;
  };

  static std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  std::string url_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::deque<Slot> slots_;  // never moved: libcurl holds pointers into them
};

}  // namespace ovra::bench
