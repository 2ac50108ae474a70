// Worker processes of a run (-j): each a fork of the run, serving tasks
// from a pipe and sending its results back through another, as records of
// a length and bytes.  The run that started them hands out the tasks and
// puts the results in order; the workers share nothing with it but what
// the fork gave them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t POOL_RECORD_MAX = 64 * 1024;  // the bytes of one record at most

struct pool_worker {
    pid_t pid;    // the process, or -1
    int tasks;    // the run writes its tasks here (-1 once closed)
    int results;  // and reads its results here (-1 at their end)
    int busy;     // 1 while it has a task
};

// Starts n workers, each running serve(tasks, results) and then ending
// with its status.  0, or -1 with errno when a pipe or process could not
// be made (the workers made are ended first).
int pool_start(pool_worker *workers, int n, int (*serve)(int tasks, int results));

// Sends one record of len bytes (at most POOL_RECORD_MAX).  0, or -1.
int pool_send(int fd, const void *data, size_t len);

// Receives one record into buffer (POOL_RECORD_MAX bytes): its length, 0
// at the end of the stream, -1 on a failure or a damaged record.
long pool_receive(int fd, void *buffer);

// Waits until one of the workers has results to read (or has ended):
// its index, or -1 when none has its results open.
int pool_ready(const pool_worker *workers, int n);

// The next record of any worker, into buffer (POOL_RECORD_MAX bytes):
// the worker's index with the record's length in *len, or -1 once every
// worker's results have ended (each closed at its end; a damaged record
// ends them too).
int pool_next(pool_worker *workers, int n, void *buffer, long *len);

// Closes the task pipes, reads nothing more, and waits for every worker.
// 0 when all ended with status 0, else -1.
int pool_end(pool_worker *workers, int n);
