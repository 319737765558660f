// The handler pool: requests wait in one queue, in the order they came, for
// one of the handler threads.
#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/platform/http/server_internal.h"

namespace diskmon::http {

void Server::Impl::enqueue(Job job) {
  // Dropped jobs are collected here so that their callbacks run after mu is released.
  std::vector<Job> gone;
  bool busy = false;
  {
    sync::MutexLock lk(mu);
    // A connection has at most one request here: with a queue as long as
    // the connection cap, every open connection's request gets a place.
    size_t capacity = static_cast<size_t>(opts.handlerThreads) +
                      std::min(static_cast<size_t>(opts.handlerQueue), connCap);
    // With 4 threads, a queue of 100 and a cap of 50 connections, the capacity is 4 + 50 = 54.
    // Abandoned jobs are searched for only when that is reached; otherwise runJob drops them in
    // turn.
    if (static_cast<size_t>(handlersRunning) + jobs.size() >= capacity) {
      for (auto it = jobs.begin(); it != jobs.end();) {
        if (it->req->ctx.Err()) {
          gone.push_back(std::move(*it));
          it = jobs.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (static_cast<size_t>(handlersRunning) + jobs.size() >= capacity) {
      busy = true;
    } else {
      jobs.push_back(std::move(job));
    }
  }
  for (Job& j : gone) {
    *j.outcome = Outcome::kDropped;
    // The outcome must be written first: done lets the connection resume, and the job's pointers
    // may then dangle.
    j.done();
  }
  if (busy) {
    *job.outcome = Outcome::kBusy;
    job.done();
    return;
  }
  hook("queued");
  // Each queued job posts one runJob, but jobs erased above leave their posts behind, so runJob
  // may find the queue empty.
  asio::post(handlerCtx, [this] { runJob(); });
}

void Server::Impl::runJob() {
  Job job;
  {
    sync::MutexLock lk(mu);
    if (jobs.empty()) return;
    job = std::move(jobs.front());
    jobs.pop_front();
    // Counted under the same lock as the pop, so enqueue never sees the job missing from both
    // numbers.
    ++handlersRunning;
  }
  if (job.req->ctx.Err()) {
    *job.outcome = Outcome::kDropped;
  } else {
    *job.outcome = Outcome::kRan;
    invoke(*job.req, *job.resp);
  }
  {
    // The thread is given back before done, so the client's next request already finds the place
    // free.
    sync::MutexLock lk(mu);
    --handlersRunning;
  }
  job.done();
}

asio::awaitable<Server::Impl::Outcome> Server::Impl::runHandler(Request& req, Response& resp) {
  Outcome outcome = Outcome::kDropped;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &req, &resp, &outcome](auto completion) {
        auto resume = asio::get_associated_executor(completion);
        // Keeps the connection's io_context from running out of work while the job is with the
        // other one.
        auto work = asio::make_work_guard(resume);
        enqueue(Job{&req, &resp, &outcome,
                    [resume, work = std::move(work), completion = std::move(completion)]() mutable {
                      // Posting moves the resumption to the connection's strand; the handler
                      // thread does not run the coroutine itself.
                      asio::post(resume, std::move(completion));
                    }});
      },
      asio::use_awaitable);
  co_return outcome;
}

void Server::Impl::invoke(Request& req, Response& resp) {
  // An exception must not escape, or runJob would skip its decrement and done.
  try {
    opts.handler(req, resp);
  } catch (const std::exception& e) {
    logError(fmt::format("http: handler for {} {}: {}", req.method, req.path, e.what()));
    failed(resp);
  } catch (...) {
    logError(fmt::format("http: handler for {} {}: unknown exception", req.method, req.path));
    failed(resp);
  }
}

void Server::Impl::failed(Response& resp) {
  resp = Response{};
  WriteError(resp, "500 Internal Server Error", 500);
  // serveRequest reads this header and closes the connection after the answer.
  resp.headers.Set("Connection", "close");
}

}  // namespace diskmon::http
