// First browser process: changes the token.
createPlugin('application/x-kalvern-pki');
softToken('token', '0', 'label=Across');
done();
