"""calderix against the simulated camera."""

import threading
import time

import numpy as np
import pytest

import calderix


def test_frames_and_maps_arrive_with_their_shapes_and_plausible_values():
    with calderix.Camera("camera.local", "admin", "secret") as cam:
        frames = list(cam.stream(max_frames=3, timeout=5.0))
    assert [f.number for f in frames] == [1, 2, 3]
    for frame in frames:
        assert frame.video.shape == (480, 640, 4) and frame.video.dtype == np.uint8
        assert [m.shape for m in frame.maps] == [(252, 336), (120, 160)]
        for m in frame.maps:
            assert m.dtype == np.float32
            assert 15.0 < float(m.min()) < 25.0 and 40.0 < float(m.max()) < 120.0
    # Copies: the arrays outlive the library's buffers and each other.
    assert not np.shares_memory(frames[0].maps[0], frames[1].maps[0])


class Stop(Exception):
    pass


def leave_the_with_block(cam):
    with cam:
        cam.read()


def break_out_of_the_loop(cam):
    for _ in cam.stream():
        break


def raise_in_the_loop(cam):
    with pytest.raises(Stop):
        for _ in cam.stream():
            raise Stop()


def interrupt_the_loop(cam):
    # What Ctrl-C raises in the consuming thread.
    with pytest.raises(KeyboardInterrupt):
        for _ in cam.stream():
            raise KeyboardInterrupt()


@pytest.mark.parametrize("stop", [leave_the_with_block, break_out_of_the_loop, raise_in_the_loop,
                                  interrupt_the_loop])
def test_every_way_of_stopping_ends_the_connection_and_its_thread(stop):
    cam = calderix.Camera("camera.local", "admin", "secret")
    stop(cam)
    assert not cam.running
    assert cam.result == calderix.RESULT_OK


def test_a_slow_consumer_loses_frames_not_memory(simulator):
    simulator("fast.camera", frames_per_second=200.0)
    with calderix.Camera("fast.camera", "admin", "secret", queue_size=2) as cam:
        numbers = []
        for frame in cam.stream(max_frames=5, timeout=5.0):
            numbers.append(frame.number)
            assert cam.pending <= 2
            time.sleep(0.1)  # the consumer is busy with each frame
        assert cam.dropped > 0
    gaps = [b - a for a, b in zip(numbers, numbers[1:])]
    assert max(gaps) > 1


def test_two_cameras_at_once_each_stream_their_own_frames():
    results = {}

    def run(host):
        with calderix.Camera(host, "admin", "secret") as cam:
            results[host] = [f.number for f in cam.stream(max_frames=4, timeout=5.0)]

    threads = [threading.Thread(target=run, args=(host,)) for host in ("left.camera", "right.camera")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {"left.camera": [1, 2, 3, 4], "right.camera": [1, 2, 3, 4]}


def test_a_camera_that_sends_nothing_times_out(simulator):
    simulator("silent.camera", frames_per_second=0)
    with calderix.Camera("silent.camera", "admin", "secret") as cam:
        with pytest.raises(TimeoutError, match="silent.camera"):
            cam.read(timeout=0.2)


def test_a_library_that_cannot_be_found_names_where_it_looked(monkeypatch, tmp_path):
    missing = tmp_path / calderix.LIBRARY_FILE
    with pytest.raises(calderix.LibraryNotFoundError, match=str(missing)):
        calderix.Camera("camera.local", "admin", "secret", library=missing)

    monkeypatch.delenv(calderix.LIBRARY_VARIABLE, raising=False)
    try:
        found = calderix.find_library()
    except calderix.LibraryNotFoundError as error:
        assert error.places[0] == f"${calderix.LIBRARY_VARIABLE} (not set)"
        assert any(place.endswith(calderix.LIBRARY_FILE) for place in error.places[1:])
        assert calderix.LIBRARY_VARIABLE in str(error)
    else:
        pytest.skip(f"a library is installed at {found}")


@pytest.mark.parametrize("host, fail", [(None, 0), ("failing.camera", 2)], ids=["null host", "camera fails"])
def test_a_result_of_one_becomes_an_exception(simulator, host, fail):
    if fail:
        simulator(host, frames_per_second=100.0, fail_iteration=fail)
    with calderix.Camera(host, "admin", "secret") as cam:
        with pytest.raises(calderix.ConnectionFailedError, match="Connect returned 1"):
            for _ in cam.stream(timeout=5.0):
                pass
    assert cam.result == calderix.RESULT_FAILED


def test_an_exception_in_a_callback_reaches_the_consumer(monkeypatch):
    cam = calderix.Camera("camera.local", "admin", "secret")

    def broken(*_, **__):
        raise MemoryError("no room for the map")

    monkeypatch.setattr(np.ctypeslib, "as_array", broken)
    with cam:
        with pytest.raises(calderix.CalderixError) as raised:
            cam.read(timeout=5.0)
    assert isinstance(raised.value.__cause__, MemoryError)
    assert not cam.running
