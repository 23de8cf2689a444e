"""Recordings of a supervised camera across its outages: calderix.Recorder and calderix record
against the simulated camera's fault plans."""

import math
import os
import signal
import subprocess
import sys
import threading

import h5py
import pytest

import calderix
from conftest import PATIENCE, wait_until
from test_record import read_stderr, start_command
from test_supervision import virtual_time  # noqa: F401 - the fixture

OUTAGES = 100
DROPPED = "simulated fault drop#2: the connection dropped"


def test_a_recording_across_a_hundred_outages_keeps_every_frame_and_each_outage(tmp_path, virtual_time):  # noqa: F811
    # Each connection drops after its second frame; a hundred delays pass on the virtual clock, and
    # the hundred-and-first stands until the camera closes.
    virtual_time.plan("outages.camera", "drop#2")
    virtual_time.delays = OUTAGES
    path = tmp_path / "outages.h5"
    frames = 2 * (OUTAGES + 1)
    outcome = []
    with calderix.Camera("outages.camera", "operator", "s3cret", supervise=True, queue_size=frames + 10) as cam, \
            calderix.Recorder(path, cam, queue_size=frames + 10) as recorder:
        worker = threading.Thread(target=lambda: outcome.append(recorder.record()))
        worker.start()
        # The last connection drops too, and its first reconnection stands: nothing more comes.
        assert wait_until(lambda: recorder.frames == frames and len(recorder.outages) == OUTAGES + 1
                          and recorder.outages[-1].attempts == 1)
        cam.close()  # which ends record()
        worker.join(PATIENCE)
        dropped = cam.dropped
    assert outcome == [frames]
    assert dropped == 0 and (recorder.frames, recorder.dropped, recorder.lost) == (frames, 0, 0)
    with calderix.Recording(path, pace=None) as recording:
        replayed = list(recording.stream())
        events = recording.events()
        received = recording.received
        outages = recording.outages
        assert recording.attrs["outages"] == OUTAGES + 1
    assert [(f.connection, f.number) for f in replayed] == [(c, n) for c in range(1, OUTAGES + 2) for n in (1, 2)]
    # One row per outage: after frame 2 of each connection, until frame 1 of the next; the last open.
    assert outages[:-1] == [calderix.Outage(received[2 * c - 1], received[2 * c], DROPPED, c, 2 * c, 1)
                            for c in range(1, OUTAGES + 1)]
    last = outages[-1]
    assert math.isnan(last.end) and last[:1] + last[2:] == (received[-1], DROPPED, OUTAGES + 1, frames, 1)
    with h5py.File(path, "r") as file:
        assert file["connection"][()].tolist() == [c for c in range(1, OUTAGES + 2) for _ in (1, 2)]
        assert file["outages/reason"].asstr()[()].tolist() == [DROPPED] * (OUTAGES + 1)
    # The replay told each outage as the camera did, the last at the end.
    assert [tuple(e[:4]) for e in events] == [
        each for c in range(1, OUTAGES + 1) for each in (("disconnected", c, DROPPED, 2), ("reconnected", c + 1, "", 0))
    ] + [("disconnected", OUTAGES + 1, DROPPED, 2)]


def test_a_recording_killed_during_an_outage_opens_with_every_frame_before_it(tmp_path):
    # The camera restarts a second after the first connection and refuses connections for a
    # minute: the command reconnects on, the file is flushed, and it is killed meanwhile.
    out = tmp_path / "killed.h5"
    environment = {"CALDERIX_SIM_FAULTS": "refuse@1+60"}
    process = start_command("record", "killed.camera", "admin", "secret", str(out), "--video",
                            env_extra=environment)
    shown, reader = read_stderr(process)
    assert wait_until(lambda: "1 outage, reconnecting" in shown()), shown()
    process.send_signal(signal.SIGKILL)
    assert process.wait(PATIENCE) == -signal.SIGKILL
    reader.join(PATIENCE)
    # The progress line that told of the outage: the frames written and flushed before it.
    line = [part for part in shown().split("\r") if "1 outage, reconnecting" in part][0]
    written = int(line.split()[0])
    assert written >= 1
    with calderix.Recording(out, pace=None) as recording:
        assert (recording.attrs["frames"], len(recording)) == (written, written)
        assert recording.attrs["ended"] == ""
        frames = list(recording.stream())
        (outage,) = recording.outages
    assert [(f.connection, f.number) for f in frames] == [(1, n) for n in range(1, written + 1)]
    assert all(f.video.shape == (480, 640, 4) for f in frames)
    assert outage.start == frames[-1].received and math.isnan(outage.end)
    assert (outage.connection, outage.frame) == (1, written) and "refuse@1+60" in outage.reason
