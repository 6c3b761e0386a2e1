"""link_test(): the link measured in both firmwares without touching the
flash, against the emulated device on its USB bus model, a device that
queues requests arriving while it is busy and one that drops them."""

import pytest

import velk

BUS = ("--usb-frame-us", "1000", "--program-us", "50")


@pytest.mark.parametrize("role, busy", [("tank", "queue"), ("tank", "drop"),
                                        ("bootloader", "drop")])
def test_link_test_tells_queue_from_drop_in_both_firmwares(start_sim, role, busy):
    sim = start_sim(*BUS, "--busy", busy, role=role)
    with velk.connect(port=sim.link, timeout=5) as dev:
        began_in_bootloader = dev.in_bootloader
        result = dev.link_test(echoes=20, burst=8)
        for firmware in ("app", "bootloader"):
            measured = result[firmware]
            assert measured["echoes"] == measured["answered"] == 20
            assert 0 < measured["median_ms"] <= measured["p90_ms"] <= measured["max_ms"]
            assert measured["burst_sent"] == 8
            assert measured["busy"] == busy
            if busy == "queue":
                assert measured["burst_answered"] == 8
            else:
                assert 1 <= measured["burst_answered"] < 8
        assert result["line"].count("answered: queues" if busy == "queue" else
                                    "answered: drops") == 2
        # Back where it began, and nothing was written.
        assert dev.in_bootloader == began_in_bootloader
    assert 211 not in sim.requests() and 210 not in sim.requests()


@pytest.mark.parametrize("echoes, burst", [(0, 8), (20, 0), (100001, 8), (20, 1001)])
def test_link_test_refuses_counts_out_of_range_before_sending(dev, tank, echoes, burst):
    sent = tank.requests()
    with pytest.raises(ValueError, match="link_test needs"):
        dev.link_test(echoes=echoes, burst=burst)
    assert tank.requests() == sent
