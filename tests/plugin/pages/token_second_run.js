// Second browser process over the same token state: the first run's change is there.
createPlugin('application/x-kalvern-pki');
check(/(^|\n)label=Across\n/.test(softToken('token', '0')), 'the label set by the first run');
done();
